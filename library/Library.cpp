// STUB: placeholder so the tree links; replaced by the real implementation.
#include "library/Library.h"
namespace gd {
struct Library::Impl {};
Library& Library::shared() { static Library* l = new Library(); return *l; }
Library::Library() : impl_(new Impl) {}
std::string Library::root() const { return {}; }
void Library::save(Image, const std::string&, const std::string&, std::optional<std::string>, std::vector<std::string>) {}
void Library::update(const std::string&, const std::string&, std::optional<std::string>, std::vector<std::string>) {}
void Library::forgetMissing(const std::string&) {}
void Library::readMissingText() {}
std::optional<Library::Entry> Library::entry(const std::string&) const { return std::nullopt; }
std::map<std::string, std::vector<std::string>> Library::suggestions() const { return {}; }
void Library::drainForTesting() {}
}
