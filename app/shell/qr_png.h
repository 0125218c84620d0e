// Writes a QR symbol's module grid as a grey-scale PNG with a quiet zone of
// four modules, for checks from outside (a QR reader reads the file back).
#pragma once

#include <string>

class CQR_Encode;

// Each module becomes scale x scale pixels. Returns false (and leaves no
// file behind) when the file cannot be written.
bool QrWritePng(const CQR_Encode &qr, const std::string &path, int scale = 4);
