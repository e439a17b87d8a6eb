/*
 * Computes one SHA-256 over a product tree. Each counting file contributes the line "<size>
 * <sha256> <path>\n", and the lines are hashed in byte order of the UTF-8 paths.
 */
#include "shared/tree_digest.h"

#include "shared/file_digest.h"
#include "shared/protocol.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace km {

bool CountsInTreeDigest(const QString& path) {
    // The descriptor name is matched in any case, while the updater folder and anything below it
    // are matched exactly.
    if (path.compare(kDescriptorFileName, Qt::CaseInsensitive) == 0) {
        return false;
    }
    return path != kUpdaterFolderName && !path.startsWith(kUpdaterFolderName + u'/');
}

QByteArray TreeDigest(const QList<TreeFile>& files) {
    std::vector<std::pair<QByteArray, const TreeFile*>> sorted;
    sorted.reserve(static_cast<size_t>(files.size()));
    for (const TreeFile& file : files) {
        if (CountsInTreeDigest(file.path)) {
            sorted.emplace_back(file.path.toUtf8(), &file);
        }
    }
    // Sorting the UTF-8 bytes rather than the QStrings gives the order the digest is defined by.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    DigestStream digest;
    for (const auto& [path, file] : sorted) {
        // For example, a 12-byte file "a/b" adds "12 <hex> a/b\n".
        const QByteArray line =
            QByteArray::number(file->size) + ' ' + file->sha256Hex + ' ' + path + '\n';
        digest.Add(line.constData(), line.size());
    }
    return digest.Finish().sha256Hex;
}

} // namespace km
