#pragma once

#include <QString>

#include <chrono>

namespace km::kmkiado {

// One status line on a terminal while kmkiado works through a large product, as kmzip shows
// its own: what it does, files and bytes done (of how many, when known), redrawn at most ten
// times a second and cleared when the step ends. Nothing is shown when stdout is no terminal.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A new step; a total of 0 is unknown.
    void Begin(const QString& what, qint64 totalFiles, qint64 totalBytes);
    void Add(qint64 files, qint64 bytes);
    void End();

private:
    void Show();

    bool enabled_;
    bool shown_ = false;
    QString what_;
    qint64 files_ = 0;
    qint64 bytes_ = 0;
    qint64 totalFiles_ = 0;
    qint64 totalBytes_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace km::kmkiado
