// zeltoken-clip: holds a code on the clipboard for the command line, which links no toolkit.
// Reads one code (six ASCII digits) from standard input, takes the clipboard, prints "ready",
// and stays until the clear time has passed (clearing the clipboard if it still holds the
// code) or until something else is copied. `--clear-after=0` keeps the code until then.
// `--print` prints the clipboard's text instead, for the command line's read-back.
// The code never travels on the command line, where other users could read it.
#include <QApplication>
#include <QClipboard>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/Clock.h"
#include "qt/QtClipboard.h"
#include "qt/QtRunLoop.h"

namespace {

bool isCode(const std::string& text) {
    if (text.size() != 6) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// `--print`: the clipboard's text as this new client of the display is given it (how the
// command line reads a copy back), on standard output without a line break.
int printClipboard(int argc, char** argv) {
    QApplication application(argc, argv);
    const QString text = QApplication::clipboard()->text();
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print") == 0) {
        return printClipboard(argc, argv);
    }
    long clearSeconds = 30;
    for (int i = 1; i < argc; ++i) {
        const char* prefix = "--clear-after=";
        char* end = nullptr;
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            clearSeconds = std::strtol(argv[i] + std::strlen(prefix), &end, 10);
        }
        if (end == nullptr || *end != '\0' || clearSeconds < 0 || clearSeconds > 86400) {
            std::fputs("usage: zeltoken-clip [--clear-after=SECONDS] < code\n", stderr);
            return 2;
        }
    }
    std::string code;
    if (!std::getline(std::cin, code) || !isCode(code)) {
        std::fputs("zeltoken-clip: standard input holds no code\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zeltoken-clip"));
    zel::SystemClock clock;
    zel::qt::QtRunLoop loop(clock);
    zel::qt::ClipboardCopier copier(loop, static_cast<int>(clearSeconds));
    copier.copy(code);
    QClipboard* clipboard = QApplication::clipboard();
    if (clipboard->text() != QString::fromStdString(code)) {
        std::fputs("zeltoken-clip: the clipboard did not take the code\n", stderr);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::fclose(stdout);
    // Another copy ends the watch: the clipboard is no longer ours to clear.
    QObject::connect(clipboard, &QClipboard::dataChanged, &application, [&loop, clipboard] {
        if (!clipboard->ownsClipboard()) {
            loop.stop(0);
        }
    });
    std::shared_ptr<zel::ui::Timer> done;
    if (clearSeconds > 0) {
        // Scheduled after the copier's clear, so it fires after it at the same instant.
        done = loop.scheduledTimer(static_cast<double>(clearSeconds), false,
                                   [&loop](zel::ui::Timer&) { loop.stop(0); });
    }
    return loop.run();
}
