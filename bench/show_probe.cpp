// Preloaded into a Qt Widgets program for the start-up benchmark: when the
// first window is shown it writes "shown CLASS" to the descriptor named by
// LUMORA_BENCH_PROBE_FD and ends the process, so both programs are measured to
// the same point without either knowing about it.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace {

int g_fd = -1;

class show_probe : public QObject
{
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
            char line[256];
            const int n =
                std::snprintf(line, sizeof line, "shown %s\n", watched->metaObject()->className());
            if (n > 0 && write(g_fd, line, static_cast<size_t>(n)) == n)
                _exit(0);
            _exit(3);
        }
        return false;
    }
};

void install_probe()
{
    QCoreApplication::instance()->installEventFilter(new show_probe);
}

// Runs when the library is loaded, before the program's main().
__attribute__((constructor)) void register_probe()
{
    const char* fd = std::getenv("LUMORA_BENCH_PROBE_FD");
    if (!fd || !*fd)
        return;
    g_fd = std::atoi(fd);
    qAddPreRoutine(install_probe);
}

} // namespace
