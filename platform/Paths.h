#pragma once
// Per-user folders, read afresh on every call so that a test may change $HOME or the XDG
// variables between operations.

#include <string>

namespace gd::paths {

std::string home();
std::string pictures();     // g_get_user_special_dir(PICTURES), else ~/Pictures
std::string dataHome();     // $XDG_DATA_HOME, else ~/.local/share  (the Application Support folder)
std::string configHome();   // $XDG_CONFIG_HOME, else ~/.config

}  // namespace gd::paths
