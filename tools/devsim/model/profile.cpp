#include "tools/devsim/model/profile.h"

namespace devsim {

bool load_profile(const char* path, Profile& out, std::string& error) {
    out = Profile{};
    if (path == nullptr || *path == '\0')
        return true;
    error = "profile files are not read yet";
    return false;
}

}  // namespace devsim
