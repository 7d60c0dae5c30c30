/*
 * Scans a hosts file line by line and collects the address of each line that lists the wanted
 * name.
 */
#include "HostsFile.h"

#include "AsciiCase.h"

#include <fstream>
#include <sstream>

namespace TarvikSip {

std::vector<IpAddress> hostsFileAddresses(const std::string &name, const char *path)
{
    std::vector<IpAddress> found;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address;
        if (!(fields >> address))
            continue;
        const std::optional<IpAddress> parsed = parseIpAddress(address);
        for (std::string alias; parsed && fields >> alias;) {
            if (equalsIgnoringCase(alias, name)) {
                found.push_back(*parsed);
                // A line that repeats the name adds its address once.
                break;
            }
        }
    }
    return found;
}

} // namespace TarvikSip
