// login.conf: a capability database of which only the record "default"
// matters, read through the Kerberos support library's getcap.
#include <cstdlib>

#include "keb_internal/owners.h"
#include "login.h"

// Last: it defines min and max as macros.
#include <roken.h>

std::optional<std::string> login_conf_get_string(const char *name) {
    char path[] = LOGIN_CONF_PATH;
    char *files[] = {path, nullptr};
    char *record = nullptr;
    int found = cgetent(&record, files, "default");
    keb::UniqueMalloc<char> owned_record(record);
    if (found != 0) return std::nullopt;
    char *value = nullptr;
    if (cgetstr(record, name, &value) < 0 || !value) return std::nullopt;
    keb::UniqueMalloc<char> owned_value(value);
    return std::string(value);
}
