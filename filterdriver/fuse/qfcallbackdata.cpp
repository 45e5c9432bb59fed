#include "filterdriver/fuse/qfcallbackdata.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A status file is a few kilobytes; one with a huge group list is still far
// below this.
constexpr std::size_t MAXIMUM_STATUS_BYTES = 1 << 20;

bool readSmallFile(char const* path, std::string& text)
{
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        ssize_t const done = read(fd, buffer, sizeof buffer);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0 || text.size() + static_cast<std::size_t>(done) > MAXIMUM_STATUS_BYTES) {
            close(fd);
            return done == 0;
        }
        text.append(buffer, static_cast<std::size_t>(done));
        // A status file comes whole from one read that has room for it.
        if (static_cast<std::size_t>(done) < sizeof buffer) {
            close(fd);
            return true;
        }
    }
}

// The value of a "Name:\tvalue" line of a status file.
std::string_view field(std::string_view text, std::string_view name)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = text.find('\n', at);
        std::string_view const line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
            return line.substr(name.size() + 1);
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return std::string_view();
}

bool parseNumber(std::string_view& text, unsigned long& value)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

} // namespace

QfCallbackData QfCallbackData::forRequest(fuse_req_t request, QfVolumeContext* volume, QfRequestE kind)
{
    QfCallbackData data;
    data.mpoRequest = request;
    data.mpoVolume = volume;
    data.meRequest = kind;
    if (request != nullptr) {
        fuse_ctx const* caller = fuse_req_ctx(request);
        data.muiUid = caller->uid;
        data.muiGid = caller->gid;
        data.miPid = caller->pid;
        data.muiUmask = caller->umask;
    }
    return data;
}

bool QfReadOriginator(QfCallbackData& data)
{
    QfOriginator& originator = data.moOriginator;
    if (originator.mbRead)
        return originator.mbValid;
    originator.mbRead = true;
    if (data.miPid <= 0)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(data.miPid));
    std::string text;
    if (!readSmallFile(path, text))
        return false;
    std::string_view tgid = field(text, "Tgid");
    unsigned long process = 0;
    if (!parseNumber(tgid, process) || process == 0)
        return false;
    // The name is shown with "\n" and "\\" escaped.
    std::string_view const name = field(text, "Name");
    std::size_t const start = name.find_first_not_of('\t');
    std::string_view const trimmed = start == std::string_view::npos ? std::string_view() : name.substr(start);
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == '\\' && i + 1 < trimmed.size()) {
            originator.msThreadName += trimmed[i + 1] == 'n' ? '\n' : trimmed[i + 1];
            ++i;
        } else {
            originator.msThreadName += trimmed[i];
        }
    }
    std::string_view groups = field(text, "Groups");
    unsigned long group = 0;
    while (parseNumber(groups, group))
        originator.mtGroups.push_back(static_cast<gid_t>(group));
    originator.miProcess = static_cast<pid_t>(process);
    originator.mbValid = true;
    return true;
}
