#include "app/PellucastRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QSocketNotifier>
#include <memory>

#include "app/qorQtDispatcher.h"
#include "common/qorProtect.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
}

// A signal that came before there was a window to close.
bool gClosePending = false;

// The handlers, installed before anything is read or shown: the pipe keeps
// a signal that comes before the loop runs.
bool CatchTerminate() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return false;
  fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action = {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return true;
}

// SIGTERM and SIGINT close the window as the operator would, so the entries
// are saved; a close that cannot save closes without saving and says so on
// stderr, as nobody may be there to answer a box. Heard from the first box
// of the start on (their loops run the notifier), when the window is still
// being made: it is found among the top-level widgets then.
void CloseOnSignal(QObject& Context) {
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &Context);
  QObject::connect(notifier, &QSocketNotifier::activated, &Context, [] {
    char buffer[16];
    [[maybe_unused]] const ssize_t n = read(gSignalPipe[0], buffer, sizeof buffer);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* window = qobject_cast<TFRMPellucast*>(w)) {
        window->CloseUnattended();
        return;
      }
    }
    gClosePending = true;
  });
}

// The icon of app/pellucast.svg, painted: the installed theme's copy is
// preferred, and Qt may have no SVG reader.
QIcon PaintedIcon() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2b, 0x6c, 0xb0));
    p.drawRoundedRect(QRectF(4, 4, 56, 56), 12, 12);
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({QPointF(14, 34), QPointF(50, 16), QPointF(40, 50), QPointF(31, 38)}));
    p.setBrush(QColor(0xcb, 0xd5, 0xe0));
    p.drawPolygon(QPolygonF({QPointF(31, 38), QPointF(50, 16), QPointF(27, 44)}));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

int qorRunPellucast(int& argc, char** argv, TFRMPellucast::TSeams Seams,
                    const std::function<void(TFRMPellucast&)>& Prepare) {
  // A peer that resets a connection must not end the program: a write then
  // fails with EPIPE, which the write's caller reports.
  signal(SIGPIPE, SIG_IGN);
  // The per-user protection key lives in the program's own data folder.
  qorSetProtectProgramFolder("pellucast");
  const bool caught = CatchTerminate();
  QApplication application(argc, argv);
  if (caught) CloseOnSignal(application);
  // The desktop entry's name, so a desktop matches the window to its entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("pellucast"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("pellucast"), PaintedIcon()));
  auto dispatcher = std::make_shared<TqorQtDispatcher>();
  qorSetMainThreadDispatcher(dispatcher);
  int result = 0;
  {
    TFRMPellucast window(std::move(Seams));
    if (Prepare) Prepare(window);
    window.show();
    // A signal during the start closes now that the window is there.
    if (gClosePending || window.ClosingUnattended())
      QMetaObject::invokeMethod(
          &window, [&window] { window.CloseUnattended(); }, Qt::QueuedConnection);
    result = QApplication::exec();
    // The loop has ended: nothing may wait for it any more.
    dispatcher->Shutdown();
  }
  qorSetMainThreadDispatcher(nullptr);
  return result;
}
