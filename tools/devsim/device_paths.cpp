#include "tools/devsim/device_paths.h"

#include <sys/stat.h>

namespace devsim {

namespace {

// Trees that are the simulator's as a whole: nothing may be bound onto or
// inside them.
const char* const kTrees[] = {"/bin",    "/sbin", "/usr",  "/lib", "/lib32",  "/lib64",
                              "/libx32", "/dev",  "/proc", "/run", "/var/ipc"};
// Mount points and files of the simulator: nothing may be bound onto them or
// onto a folder that holds them (binding inside /tmp, /config or /var is
// fine: the bind then lies in the device's own folder).
// (The version files are the profile's, and count with its other files.)
const char* const kPlaces[] = {
    "/tmp", "/config", "/var", "/sbin/reboot", "/app/scripts/killapps.sh", "/basic/bin/upgrader"};

bool is_at_or_under(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

// An empty text when path is neither one of the places nor a folder over one.
std::string over_a_place(const std::string& path, const std::vector<std::string>& places) {
    for (const std::string& place : places) {
        if (is_at_or_under(place, path)) {
            return place == path ? path + " is the simulator's own"
                                 : path + " holds " + place + ", which the simulator provides";
        }
    }
    return {};
}

std::vector<std::string> places_with(const std::vector<std::string>& more) {
    std::vector<std::string> places(std::begin(kPlaces), std::end(kPlaces));
    places.insert(places.end(), more.begin(), more.end());
    return places;
}

}  // namespace

bool is_clean_device_path(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
        return false;
    }
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        std::string part = path.substr(pos, next - pos);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        pos = next + 1;
    }
    return true;
}

std::string bind_conflict(const std::string& dst, const std::vector<std::string>& profile_files,
                          const std::vector<std::pair<std::string, std::string>>& earlier) {
    for (const char* tree : kTrees) {
        if (is_at_or_under(dst, tree)) {
            return "--bind destination " + dst + " lies in " + tree +
                   ", which the simulator provides";
        }
    }
    std::string why = over_a_place(dst, places_with(profile_files));
    if (!why.empty()) {
        return "--bind destination " + why;
    }
    for (const auto& [src, other] : earlier) {
        struct stat st {};
        if (other == dst) {
            return "--bind destination " + dst + " is given twice";
        }
        if (is_at_or_under(dst, other) && stat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return "--bind destination " + dst + " lies under " + other + ", a bound file";
        }
        if (is_at_or_under(other, dst)) {
            return "--bind destination " + dst + " holds " + other +
                   ", bound before it (give the folder first)";
        }
    }
    return {};
}

std::string profile_file_conflict(const std::string& path, const std::vector<std::string>& others) {
    for (const char* tree : kTrees) {
        if (is_at_or_under(path, tree)) {
            return "profile file " + path + " lies in " + tree + ", which the simulator provides";
        }
    }
    if (path == "/tmp" || path == "/config" || path == "/var") {
        return "profile file " + path + " is a folder of the device, not a file";
    }
    std::vector<std::string> places = {"/tmp",
                                       "/config",
                                       "/var",
                                       "/sbin/reboot",
                                       "/app/scripts/killapps.sh",
                                       "/basic/bin/upgrader"};
    for (const std::string& other : others) {
        if (other != path) {
            places.push_back(other);
        }
    }
    for (const std::string& place : places) {
        if (is_at_or_under(place, path)) {
            return "profile file " + path + " would hold " + place + ", which needs it as a folder";
        }
        if (is_at_or_under(path, place) && place != "/tmp" && place != "/config" &&
            place != "/var") {
            return "profile file " + path + " lies under the file " + place;
        }
    }
    return {};
}

}  // namespace devsim
