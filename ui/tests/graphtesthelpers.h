#ifndef QUARN_UI_TESTS_GRAPHTESTHELPERS_H
#define QUARN_UI_TESTS_GRAPHTESTHELPERS_H

// Helpers of the graph document tests: documents from text, and a tree's
// canonical text (attributes sorted by name), so that trees compare equal
// whatever order the DOM writes attributes in.

#include <QDomDocument>
#include <QFile>
#include <QStringList>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace GraphTest {

inline QDomDocument parse(QByteArray const& text)
{
    QDomDocument document;
    document.setContent(text, true);
    return document;
}

inline void canonical(QDomNode const& node, std::string& out, int depth)
{
    std::string const indent(std::size_t(depth) * 2, ' ');
    if (node.isElement()) {
        QDomElement const element = node.toElement();
        QDomNamedNodeMap const attributes = element.attributes();
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < attributes.count(); ++i) {
            QDomAttr const attribute = attributes.item(i).toAttr();
            pairs.emplace_back(attribute.name().toStdString(), attribute.value().toStdString());
        }
        std::sort(pairs.begin(), pairs.end());
        out += indent + '<' + element.tagName().toStdString();
        for (auto const& pair : pairs)
            out += ' ' + pair.first + "=\"" + pair.second + '"';
        out += ">\n";
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            canonical(child, out, depth + 1);
    } else if (node.isText()) {
        out += indent + "text:" + node.nodeValue().toStdString() + '\n';
    } else if (node.isDocument()) {
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            canonical(child, out, depth);
    }
}

inline std::string tree(QDomNode const& node)
{
    std::string out;
    canonical(node, out, 0);
    return out;
}

inline std::string tree(QByteArray const& text)
{
    return tree(parse(text));
}

inline QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A disk that takes no file beyond `bytes` for the life of the object (the
// process's file-size limit, which binds root too): writes past it fail.
class FullDisk {
public:
    explicit FullDisk(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &moSaved);
        mpoHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = moSaved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FullDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &moSaved);
        std::signal(SIGXFSZ, mpoHandler);
    }
    FullDisk(FullDisk const&) = delete;
    FullDisk& operator=(FullDisk const&) = delete;

private:
    rlimit moSaved{};
    void (*mpoHandler)(int) = nullptr;
};

} // namespace GraphTest

#endif
