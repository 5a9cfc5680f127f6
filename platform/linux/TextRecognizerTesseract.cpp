// STUB: placeholder so the tree links; replaced by the real implementation.
#include "platform/TextRecognizer.h"
namespace gd {
bool recognizeTextLines(const Image&, std::vector<std::string>& lines, std::string*) { lines.clear(); return true; }
}
