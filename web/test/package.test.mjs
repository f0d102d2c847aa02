// The npm package as a page author gets it: `npm pack` (offline), installed from the tarball
// into an empty project, imported through its "exports", and its types compiled with tsc
// against what the module really exports.
//
// node web/test/package.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const pkg = JSON.parse(fs.readFileSync(path.join(WEB, 'package.json'), 'utf8'));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealgate-package-'));
const project = path.join(tmp, 'project');
// Never the network: everything here is local.
const npmEnv = { ...process.env, npm_config_offline: 'true', npm_config_audit: 'false', npm_config_fund: 'false',
                 npm_config_update_notifier: 'false', npm_config_cache: path.join(tmp, 'npm-cache') };
let packed = null;

function npm(args, cwd) {
  return execFileSync('npm', args, { cwd, env: npmEnv, stdio: ['ignore', 'pipe', 'pipe'] }).toString('utf8');
}

before(() => {
  [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', tmp], WEB));
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'page', private: true, type: 'module' }));
  npm(['install', '--ignore-scripts', path.join(tmp, packed.filename)], project);
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

test('package.json can be published and says what it holds', () => {
  assert.equal(pkg.private, undefined, 'a private package cannot be published');
  assert.equal(pkg.name, 'sealgate-web');
  // npm takes only semver: the service's A.B.C.D is written A.B.C-D (same order of releases),
  // and a prerelease form needs its tag named to be published as the latest.
  assert.match(pkg.version, /^\d+\.\d+\.\d+-\d+$/);
  assert.equal(pkg.publishConfig?.tag, 'latest');
  assert.equal(pkg.exports['.'].types, './sealgate.d.ts');
  assert.equal(pkg.types, './sealgate.d.ts');
  assert.equal(pkg.license, 'Apache-2.0');
  // npm adds the README and the licence text to the listed files by itself.
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
                   ['LICENSE', 'README.md', 'codes.js', 'package.json', 'pdf.d.ts', 'pdf.js', 'sealgate.d.ts', 'sealgate.js',
                    'sm3.js', 'x509.js']);
  // The PDF entry point's library is the page's to install: the core module needs none.
  assert.equal(pkg.exports['./pdf'].types, './pdf.d.ts');
  assert.equal(pkg.peerDependenciesMeta['pdf-lib'].optional, true);
  assert.equal(pkg.dependencies, undefined);
  assert.equal(packed.version, pkg.version);
  // npm's own checks before an upload (version form, prerelease tag), without the network.
  const publish = execFileSync('npm', ['publish', '--dry-run'], { cwd: WEB, env: npmEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  assert.match(publish.toString('utf8'), new RegExp(`^\\+ sealgate-web@${pkg.version.replace(/\./g, '\\.')}$`, 'm'));
});

test('the installed package imports by its name and works', async () => {
  const entry = path.join(project, 'node_modules', 'sealgate-web', 'sealgate.js');
  assert.ok(fs.existsSync(entry));
  // Resolve "sealgate-web" the way the project's own code would.
  fs.writeFileSync(path.join(project, 'probe.mjs'), "export * from 'sealgate-web';\n");
  const lib = await import(pathToFileURL(path.join(project, 'probe.mjs')).href);
  const manifest = createRequire(path.join(project, 'probe.mjs'))('sealgate-web/package.json');
  assert.equal(manifest.version, pkg.version);
  assert.equal(lib.Flags.SM3 | lib.Flags.BARE, 37);
  assert.equal(lib.SealgateError.codes.ALREADY_LOADED, 6);
  assert.equal(lib.toBase64('签'), Buffer.from('签').toString('base64'));
});

test('the types compile against what the module exports, both ways', async () => {
  const lib = await import(pathToFileURL(path.join(project, 'node_modules', 'sealgate-web', 'sealgate.js')).href);
  const names = Object.keys(lib).sort();
  // Exactly the run-time exports: a name missing from the types, or declared without being
  // exported, is a compile error.
  const source = `import * as lib from 'sealgate-web';
import { Sealgate, SealgateError, Flags, type CertListEntry } from 'sealgate-web';
const exported: { [K in keyof typeof lib]: true } = { ${names.map((n) => `${n}: true`).join(', ')} };
void exported;
async function page(): Promise<string> {
  const sg = await Sealgate.find({ useGet: true });
  const { pid } = await sg.getProvider('/opt/maker/libskf.so', 3);
  const { certlist } = await sg.getCertList(pid, { cn: 'Alice' });
  const pick: CertListEntry = certlist[0];
  const expires: Date | undefined = pick.notAfter;
  void expires;
  await sg.selectCert(pid, pick);
  try {
    const { signed } = await sg.sign(pid, new Uint8Array([1]), Flags.SM3 | Flags.BARE);
    return signed;
  } catch (e) {
    if (e instanceof SealgateError && e.code === SealgateError.codes.NOT_RUN) return '';
    throw e;
  }
}
void page;
`;
  fs.writeFileSync(path.join(project, 'page.ts'), source);
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', target: 'es2022',
                       lib: ['es2022'], types: [] },
    files: ['page.ts'],
  }));
  const tsc = path.join(WEB, 'node_modules', 'typescript', 'bin', 'tsc');
  try {
    execFileSync(process.execPath, [tsc, '-p', project], { stdio: 'pipe' });
  } catch (e) {
    assert.fail(`tsc: ${e.stdout}${e.stderr}`);
  }
  // And a wrong use is refused, so the check above is not vacuous.
  fs.writeFileSync(path.join(project, 'page.ts'), `${source}\nnew (await import('sealgate-web')).Sealgate().sign(0, 42);\n`);
  assert.throws(() => execFileSync(process.execPath, [tsc, '-p', project], { stdio: 'pipe' }),
                (e) => /TS2345/.test(String(e.stdout)));
});

test('the PDF entry point imports by its name beside pdf-lib, and its types match its exports', async () => {
  // The page's own copy of pdf-lib: this tree's, linked in (npm stays offline here).
  fs.symlinkSync(path.join(WEB, 'node_modules', 'pdf-lib'), path.join(project, 'node_modules', 'pdf-lib'), 'dir');
  fs.writeFileSync(path.join(project, 'probe-pdf.mjs'), "export * from 'sealgate-web/pdf';\n");
  const pdf = await import(pathToFileURL(path.join(project, 'probe-pdf.mjs')).href);
  assert.equal(typeof pdf.signPdf, 'function');
  const names = Object.keys(pdf).sort();
  const source = `import * as pdf from 'sealgate-web/pdf';
import { Sealgate } from 'sealgate-web';
import { signPdf } from 'sealgate-web/pdf';
const exported: { [K in keyof typeof pdf]: true } = { ${names.map((n) => `${n}: true`).join(', ')} };
void exported;
export async function page(sg: Sealgate, file: Uint8Array): Promise<Uint8Array> {
  return signPdf(sg, 0, file, { alg: 'sm3', reason: 'Approved', placeholderSize: 16384 });
}
`;
  fs.writeFileSync(path.join(project, 'pdf-page.ts'), source);
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', target: 'es2022',
                       lib: ['es2022'], types: [] },
    files: ['pdf-page.ts'],
  }));
  const tsc = path.join(WEB, 'node_modules', 'typescript', 'bin', 'tsc');
  try {
    execFileSync(process.execPath, [tsc, '-p', project], { stdio: 'pipe' });
  } catch (e) {
    assert.fail(`tsc: ${e.stdout}${e.stderr}`);
  }
  fs.writeFileSync(path.join(project, 'pdf-page.ts'), `${source}\nvoid signPdf({} as Sealgate, 0, new Uint8Array(), { alg: 'sha1' });\n`);
  assert.throws(() => execFileSync(process.execPath, [tsc, '-p', project], { stdio: 'pipe' }),
                (e) => /TS2322/.test(String(e.stdout)));
});

// The README's examples, as a page author copies them into a TypeScript project with `strict`
// on: each ```js block that imports the package compiles.
test("the README's examples compile under strict", () => {
  const readme = fs.readFileSync(path.join(WEB, '..', 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1])
    .filter((block) => block.includes("from 'sealgate-web'"));
  assert.ok(blocks.length >= 2, 'the README shows the library in a page and under Node');
  const tsc = path.join(WEB, 'node_modules', 'typescript', 'bin', 'tsc');
  blocks.forEach((block, i) => {
    const lines = block.split('\n');
    const imports = lines.filter((l) => l.startsWith('import '));
    const body = lines.filter((l) => !l.startsWith('import ')).join('\n');
    fs.writeFileSync(path.join(project, 'readme.ts'),
                     `${imports.join('\n')}\ndeclare const console: { log(...values: unknown[]): void };\n` +
                     // A page's fetch, as far as the examples use it.
                     'declare function fetch(url: string): Promise<{ arrayBuffer(): Promise<ArrayBuffer> }>;\n' +
                     `export async function example(): Promise<void> {\n${body}\n}\n`);
    fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', target: 'es2022',
                         lib: ['es2022'], types: [] },
      files: ['readme.ts'],
    }));
    try {
      execFileSync(process.execPath, [tsc, '-p', project], { stdio: 'pipe' });
    } catch (e) {
      assert.fail(`README example ${i + 1}: ${e.stdout}${e.stderr}`);
    }
  });
});
