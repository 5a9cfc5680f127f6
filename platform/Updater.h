#pragma once
// The self-updater: checks a signed release feed, downloads and verifies a newer build, and
// tells its delegate, which decides when to install it.

namespace gd {

class Updater {
public:
    virtual ~Updater() = default;
};

class UpdaterFactory {
public:
    virtual ~UpdaterFactory() = default;
};

}  // namespace gd
