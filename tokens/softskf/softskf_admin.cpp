// softskf-admin: provisions and inspects software SKF tokens.
#include <iostream>
#include <string>

#include "AdminCommands.h"
#include "TokenStore.h"

namespace {

const char kHelp[] =
    "usage: softskf-admin [--dir DIR] COMMAND [ARGS]\n"
    "\n"
    "The token directory is --dir DIR, else $SOFTSKF_DIR, else $HOME/.softskf.\n"
    "Containers are named DEV/APP/CONT, applications DEV/APP.\n"
    "\n"
    "Token contents:\n"
    "  init                              create the token directory and its test CA\n"
    "  demo                              create the demo token (fails if one exists)\n"
    "  add-device DEV [--label TEXT] [--serial TEXT]\n"
    "  add-app DEV/APP [--user-pin PIN] [--admin-pin PIN] [--max-retries N]\n"
    "                                    user PIN empty by default; admin PIN random\n"
    "                                    (printed) unless given; 10 tries by default\n"
    "  add-container DEV/APP/CONT\n"
    "  delete-container DEV/APP/CONT\n"
    "  gen-key DEV/APP/CONT sm2|rsa1024|rsa2048 [--enc]\n"
    "                                    signing key pair, or encryption with --enc\n"
    "  issue-cert DEV/APP/CONT [--enc] [--cn NAME] [--days N]\n"
    "                                    certify the key pair with the test CA\n"
    "  import-cert DEV/APP/CONT FILE [--enc]   PEM or DER certificate\n"
    "  export-cert DEV/APP/CONT [--enc]  print the certificate as PEM\n"
    "  ca-cert rsa|sm2                   print the test CA certificate as PEM\n"
    "  set-pin DEV/APP user|admin PIN [--max-retries N]\n"
    "                                    set a PIN and reset its retry counter\n"
    "  list                              show devices, applications, containers\n"
    "\n"
    "Test settings (read by the library on every call):\n"
    "  set removed on|off                no device listed or connectable\n"
    "  set delay-ms N                    sleep N ms at the start of every call\n"
    "  set ecc-half first|second         where 32-byte values sit in 64-byte fields\n"
    "  set rsa-digest sha1|sha256        digest SKF_RSASignData applies to raw data\n"
    "  fault SKF_NAME CODE               entry point SKF_NAME returns CODE\n"
    "  fault SKF_NAME off | fault clear\n";

}  // namespace

int main(int argc, char** argv) {
  std::string dir, command;
  softskf::AdminArgs args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "help" || a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (a.rfind("--", 0) == 0) {
      if (softskf::adminOptionTakesValue(a)) {
        if (i + 1 >= argc) {
          std::cerr << "softskf-admin: " << a << " needs a value\n";
          return 2;
        }
        std::string v = argv[++i];
        if (a == "--dir")
          dir = v;
        else
          args.options[a] = v;
      } else if (a == "--enc") {
        args.flags.push_back(a);
      } else {
        std::cerr << "softskf-admin: unknown option " << a << '\n';
        return 2;
      }
    } else if (command.empty()) {
      command = a;
    } else {
      args.words.push_back(a);
    }
  }
  if (command.empty()) {
    std::cerr << kHelp;
    return 2;
  }
  if (dir.empty()) dir = softskf::defaultTokenDir();
  return softskf::runAdminCommand(dir, command, args, std::cout, std::cerr);
}
