// shell_tool: the application's pieces driven from the command line, for
// checks from outside.
//   shell_tool qr LEVEL TEXT OUT.png   encode TEXT (level L, M, Q or H) as the
//                                      main window does and write a PNG
#include <cstdio>
#include <cstring>
#include <string>

#include "qr_encode.h"
#include "qr_png.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: shell_tool qr L|M|Q|H TEXT OUT.png\n");
    return 2;
}

int RunQr(int argc, char **argv) {
    if (argc != 5) return Usage();
    static const char kLevels[] = "LMQH";
    const char *lv = strchr(kLevels, argv[2][0]);
    if (lv == nullptr || argv[2][0] == '\0' || argv[2][1] != '\0') return Usage();
    static CQR_Encode qr;  // large grid: kept off the stack
    const int len = static_cast<int>(strlen(argv[3]));
    // As the window draws the pairing code: minimum version 3, larger
    // versions allowed, automatic mask.
    if (!qr.EncodeData(static_cast<int>(lv - kLevels), 3, 1, -1, argv[3], len)) {
        fprintf(stderr, "qr: text of %d bytes does not fit a symbol at level %c\n", len, argv[2][0]);
        return 1;
    }
    if (!QrWritePng(qr, argv[4])) {
        fprintf(stderr, "qr: cannot write %s\n", argv[4]);
        return 1;
    }
    printf("{\"version\": %d, \"size\": %d, \"mask\": %d}\n", qr.m_nVersion, qr.m_nSymbleSize, qr.m_nMaskingNo);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "qr") == 0) return RunQr(argc, argv);
    return Usage();
}
