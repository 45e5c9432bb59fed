// Filter-rule matching: matchingRules per second over Linux paths against a
// rules file of many rules, beside fnmatch of the same paths against the same
// patterns (the rules' path values, a directory value standing for everything
// below it) in the same run.
//
// filterrules_bench [paths] [rules]: paths defaults to 100000, rules to 1000.

#include "filterdriver/common/filterrules.h"

#include <QFile>
#include <QTemporaryDir>

#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct PathS {
    QString msDirectory;
    QString msName;
    std::string msWhole;
};

char const USAGE[] = "usage: filterrules_bench [paths] [rules]\n";

bool readCount(char const* text, std::size_t& count)
{
    char* end = nullptr;
    unsigned long long const value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 100000000ull)
        return false;
    count = static_cast<std::size_t>(value);
    return true;
}

// Rule n names one of four path forms: a whole tree, a tree below any user,
// a file name anywhere below a tree, a tree inside a component with a star.
QString rulePath(std::size_t n)
{
    switch (n % 4) {
    case 0:
        return QStringLiteral("/srv/data/dept%1/").arg(n);
    case 1:
        return QStringLiteral("/home/*/project%1/").arg(n);
    case 2:
        return QStringLiteral("/srv/share/team%1/*/report%1.txt").arg(n);
    default:
        return QStringLiteral("/var/lib/app%1-*/cache/").arg(n);
    }
}

// The fnmatch pattern of a rule path: a directory stands for everything
// below it.
std::string fnmatchPattern(QString const& path)
{
    return (path.endsWith(QLatin1Char('/')) ? path + QLatin1Char('*') : path).toStdString();
}

std::vector<PathS> makePaths(std::size_t count, std::size_t rules)
{
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> rule(0, rules + rules / 4);
    std::uniform_int_distribution<int> small(0, 40);
    std::vector<PathS> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const n = rule(random);
        int const a = small(random);
        int const b = small(random);
        QString directory;
        QString name = QStringLiteral("file%1.dat").arg(b);
        switch (i % 5) {
        case 0:
            directory = QStringLiteral("/srv/data/dept%1/sub%2/").arg(n).arg(a);
            break;
        case 1:
            directory = QStringLiteral("/home/user%1/project%2/src/").arg(a).arg(n);
            break;
        case 2:
            directory = QStringLiteral("/srv/share/team%1/year%2/").arg(n).arg(a);
            name = b % 2 ? QStringLiteral("report%1.txt").arg(n) : name;
            break;
        case 3:
            directory = QStringLiteral("/var/lib/app%1-%2/cache/").arg(n).arg(a);
            break;
        default:
            directory = QStringLiteral("/usr/share/doc/pkg%1/").arg(n);
            break;
        }
        paths.push_back(PathS{directory, name, (directory + name).toStdString()});
    }
    return paths;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t pathCount = 100000;
    std::size_t ruleCount = 1000;
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 3 || (argc > 1 && !readCount(argv[1], pathCount)) || (argc > 2 && !readCount(argv[2], ruleCount))) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }

    QTemporaryDir directory;
    QString const file = directory.filePath(QStringLiteral("filterrules.cfg"));
    std::vector<std::string> patterns;
    {
        QByteArray text = "$1\n[0]\n-path=/srv/data/tmp/\n";
        for (std::size_t n = 1; n <= ruleCount; ++n) {
            QString const path = rulePath(n);
            patterns.push_back(fnmatchPattern(path));
            text += QStringLiteral("[%1]\npath=%2\noperation=write\naction=log_changed_and_data\n").arg(n).arg(path).toUtf8();
        }
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size()) {
            std::fprintf(stderr, "Cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    FilterRules rules(QLatin1Char('/'), QStringList());
    if (!rules.load({}, {}, {}, file, 1)) {
        std::fprintf(stderr, "The rules file does not load (%zu rules: beyond the size the daemon reads?)\n", ruleCount);
        return 1;
    }
    std::vector<PathS> const paths = makePaths(pathCount, ruleCount);

    std::printf("%zu Linux paths against %zu rules (one path each)\n", pathCount, ruleCount);

    auto start = std::chrono::steady_clock::now();
    std::size_t ruleMatches = 0;
    QList<FilterRules::RuleMatch> matches;
    for (PathS const& path : paths) {
        matches.clear();
        rules.matchingRules(matches, eOpWrite, path.msDirectory, path.msName, eFsFixedRW, QString(), 0, 0);
        ruleMatches += static_cast<std::size_t>(matches.size());
    }
    double const rulesSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    std::size_t patternMatches = 0;
    for (PathS const& path : paths) {
        for (std::string const& pattern : patterns)
            patternMatches += fnmatch(pattern.c_str(), path.msWhole.c_str(), 0) == 0 ? 1 : 0;
    }
    double const fnmatchSeconds = secondsSince(start);

    double const rulesRate = static_cast<double>(pathCount) / rulesSeconds;
    double const fnmatchRate = static_cast<double>(pathCount) / fnmatchSeconds;
    std::printf("matchingRules: %.0f paths/s (%.3f s, %zu rule matches)\n", rulesRate, rulesSeconds, ruleMatches);
    std::printf("fnmatch:       %.0f paths/s (%.3f s, %zu pattern matches)\n", fnmatchRate, fnmatchSeconds,
                patternMatches);
    std::printf("ratio matchingRules/fnmatch: %.2f\n", rulesRate / fnmatchRate);
    return 0;
}
