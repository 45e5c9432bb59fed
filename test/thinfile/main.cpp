// thinfile: makes one sparse test file, 100,000,000 bytes long, whose first
// 99,990,000 bytes are a hole that reads as zeros, for the capture,
// replication and restore paths to meet a file with holes.
//
// Exit codes: 0 when the file was made (and for --help), 1 for an option
// error and every failure, with its line on standard error.

#include <boost/program_options.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace {

off_t const FILE_LENGTH = 100000000;
off_t const ZERO_RANGE_END = 99990000;

void printUsage(std::ostream& stream, po::options_description const& options)
{
    stream << "usage: thinfile --file <output file>\n" << options << "\n";
    stream.flush();
}

std::string reason(int error)
{
    return std::strerror(error);
}

// Linux files have no sparse attribute: every regular file may hold holes,
// so marking the file sparse is always granted.
bool markSparse(int)
{
    return true;
}

int makeFile(std::string const& path)
{
    std::cout << "Try to create/open " << path << std::endl;
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::cerr << "Failed to create " << path << ": " << reason(errno) << std::endl;
        return 1;
    }
    int code = 0;
    if (!markSparse(fd)) {
        std::cerr << "Failed to set " << path << " sparse" << std::endl;
        code = 1;
    } else if (::ftruncate(fd, FILE_LENGTH) != 0) {
        std::cerr << "Failed to set the length of " << path << ": " << reason(errno) << std::endl;
        code = 1;
    } else if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, ZERO_RANGE_END) != 0) {
        std::cerr << "Failed to set " << path << " sparse range: " << reason(errno) << std::endl;
        code = 1;
    }
    if (::close(fd) != 0 && code == 0) {
        std::cerr << "Failed to close " << path << ": " << reason(errno) << std::endl;
        code = 1;
    }
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Allowed options", 80);
    options.add_options()("help,h", "show this help")("file,f", po::value<std::string>(), "output file");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
        if (values.count("help")) {
            printUsage(std::cout, options);
            return 0;
        }
        if (!values.count("file")) {
            std::cerr << "Output file must be specified" << std::endl;
            printUsage(std::cerr, options);
            return 1;
        }
        return makeFile(values["file"].as<std::string>());
    } catch (std::exception const& error) {
        std::cerr << "error: " << error.what() << "\n";
        printUsage(std::cerr, options);
        return 1;
    } catch (...) {
        std::cerr << "Exception of unknown type!\n";
        return 1;
    }
}
