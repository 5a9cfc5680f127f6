// The bundle's executable, bin/glimmerdock: what a desktop file, xdg-open and a compositor's
// key binding start. A launch carrying URLs while a copy runs hands them over on D-Bus and
// ends, having loaded GLib only: the program itself, with GTK and WebKit, takes a few hundred
// milliseconds just to be linked. Every other launch becomes the program (libexec/glimmerdock
// in the same bundle), with the same arguments and process.

#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/linux/HandOver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    const std::vector<std::string> urls = gd::urlArguments(argc, argv);
    if (!urls.empty() &&
        gd::handOverToRunningCopy(gd::mainBundle().identifier().value_or(""), urls) == gd::HandOver::Delivered)
        return 0;

    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string program = (self.parent_path().parent_path() / "libexec" / "glimmerdock").string();
    execv(program.c_str(), argv);
    gd::log("Glimmerdock: cannot start " + program + ": " + std::strerror(errno));
    return 127;
}
