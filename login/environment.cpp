// The session's environment: only what login puts into it reaches the
// user's programs.
#include <cstring>

#include "login.h"

// Last: it defines min and max as macros.
#include <roken.h>

// Keeps the session's variables as NAME=value strings and turns them into the pointer array that
// exec takes. The array points into the strings, so each change clears it and terminated builds it
// anew; a caller fetches it after the last change. session_env hands every step of login the same
// object.
extern char **environ;

void SessionEnv::extend(const std::string &entry) {
    entries_.push_back(entry);
    array_.clear();
}

void SessionEnv::add(const char *name, const char *value) {
    std::string prefix = std::string(name) + "=";
    std::string entry = prefix + value;
    for (std::string &e : entries_) {
        // The prefix includes the '=', so adding USER leaves USERNAME=x alone.
        if (e.compare(0, prefix.size(), prefix) == 0) {
            e = entry;
            array_.clear();
            return;
        }
    }
    extend(entry);
}

void SessionEnv::copy_current() {
    // Duplicates are not merged here; get returns the first of them.
    for (char **e = environ; e && *e; ++e) extend(*e);
}

int SessionEnv::read_file(const char *file) {
    char **lines = nullptr;
    if (read_environment(file, &lines) > 0) {
        for (char **l = lines; l && *l; ++l) {
            // The first '=' splits the line: A=b=c gives A the value b=c.
            const char *eq = strchr(*l, '=');
            if (!eq) continue;
            add(std::string(*l, static_cast<size_t>(eq - *l)).c_str(), eq + 1);
        }
    }
    if (lines) free_environment(lines);
    return 0;
}

std::optional<std::string> SessionEnv::get(const char *name) const {
    std::string prefix = std::string(name) + "=";
    for (const std::string &e : entries_)
        if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
    return std::nullopt;
}

char **SessionEnv::terminated() {
    array_.clear();
    for (std::string &e : entries_) array_.push_back(e.data());
    array_.push_back(nullptr);
    return array_.data();
}

SessionEnv &session_env() {
    static SessionEnv env;
    return env;
}
