// What the workbench keeps between runs (the window's size and place, the dividers,
// the filters, the shown columns, the transmit list, the plotted channels): text
// values by key, which the host stores in its session, in the host's own group.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_SETTINGS_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_SETTINGS_H

#include <string>

namespace lorvex {

class Settings {
public:
    virtual ~Settings() = default;
    // "" for a key not stored.
    virtual std::string host_value(const std::string &key) const = 0;
    virtual void set_host_value(const std::string &key, const std::string &value) = 0;
};

}  // namespace lorvex

#endif
