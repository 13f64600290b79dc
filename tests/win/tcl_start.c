/* Starts the static Tcl of the Windows runtime and evaluates a script, which shows that
 * the libraries of scripts/win-deps.sh link and work: Tcl's version and platform, its
 * zlib (built from Debian's zlib source into the library), and libsodium's SHA-256 of
 * "abc" checked against its known value.
 *   tcl_start LIBRARY     LIBRARY: Tcl's script library (deps/lib/tcl8.6)
 * Prints "<patchlevel> <platform> <machine> <zlib round trip> <sha256 prefix> ok". */
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <tcl.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Tcl_FindExecutable(argv[0]);
  Tcl_Interp* interp = Tcl_CreateInterp();
  Tcl_SetVar2(interp, "tcl_library", NULL, argv[1], TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp, "env", "TCL_LIBRARY", argv[1], TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK) {
    fprintf(stderr, "Tcl_Init: %s\n", Tcl_GetStringResult(interp));
    return 1;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  if (sodium_init() < 0 || crypto_hash_sha256(digest, (const unsigned char*)"abc", 3) != 0) return 1;
  /* The first bytes of SHA-256("abc"). */
  static const unsigned char kAbc[4] = {0xba, 0x78, 0x16, 0xbf};
  if (memcmp(digest, kAbc, sizeof kAbc) != 0) {
    fprintf(stderr, "libsodium: wrong SHA-256\n");
    return 1;
  }
  const char* script =
      "set data [string repeat vessel 100]\n"
      "set back [zlib inflate [zlib deflate $data]]\n"
      "list [info patchlevel] $tcl_platform(platform) $tcl_platform(machine) "
      "[expr {$back eq $data}]";
  if (Tcl_Eval(interp, script) != TCL_OK) {
    fprintf(stderr, "script: %s\n", Tcl_GetStringResult(interp));
    return 1;
  }
  printf("%s %02x%02x%02x%02x ok\n", Tcl_GetStringResult(interp), digest[0], digest[1],
         digest[2], digest[3]);
  Tcl_DeleteInterp(interp);
  return 0;
}
