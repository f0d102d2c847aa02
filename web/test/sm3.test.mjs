// The page's SM3 against the standard's examples and the openssl command line, over lengths
// around the block and padding boundaries, in one call and in pieces.
//
// node web/test/sm3.test.mjs [--openssl openssl]
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';
import { sm3, Sm3 } from '../sm3.js';

const { values: opt } = parseArgs({ options: { openssl: { type: 'string', default: 'openssl' } } });

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const opensslSm3 = (bytes) =>
  execFileSync(opt.openssl, ['dgst', '-sm3', '-binary'], { input: bytes }).toString('hex');

test('the examples of GB/T 32905-2016', () => {
  assert.equal(hex(sm3(Buffer.from('abc'))),
    '66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0');
  assert.equal(hex(sm3(Buffer.from('abcd'.repeat(16)))),
    'debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732');
});

test('agrees with openssl over lengths around the block and padding boundaries', () => {
  const lengths = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100003];
  for (const n of lengths) {
    const data = randomBytes(n);
    assert.equal(hex(sm3(data)), opensslSm3(data), `length ${n}`);
  }
});

test('in pieces of every size gives the same digest, and a megabyte agrees with openssl', () => {
  const data = randomBytes(1 << 20);
  const whole = opensslSm3(data);
  assert.equal(hex(sm3(data.buffer.slice(data.byteOffset, data.byteOffset + data.length))), whole);
  for (const piece of [1, 7, 63, 64, 65, 1000, 65536]) {
    const h = new Sm3();
    for (let at = 0; at < 5000; at += piece) h.update(data.subarray(at, Math.min(at + piece, 5000)));
    assert.equal(hex(h.digest()), opensslSm3(data.subarray(0, 5000)), `pieces of ${piece}`);
  }
});

test('refuses what is not bytes and a second digest', () => {
  assert.throws(() => sm3('abc'), TypeError);
  const h = new Sm3();
  h.digest();
  assert.throws(() => h.digest());
  assert.throws(() => h.update(new Uint8Array(1)));
});
