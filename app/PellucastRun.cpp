#include "app/PellucastRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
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

// SIGTERM and SIGINT close the window as the operator would, so the entries
// are saved; a close that cannot save keeps the window open.
void CloseOnSignal(QWidget& Window, QObject& Context) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
  fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &Context);
  QObject::connect(notifier, &QSocketNotifier::activated, &Window, [&Window] {
    char buffer[16];
    [[maybe_unused]] const ssize_t n = read(gSignalPipe[0], buffer, sizeof buffer);
    Window.close();
  });
  struct sigaction action = {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int qorRunPellucast(int& argc, char** argv, TFRMPellucast::TSeams Seams,
                    const std::function<void(TFRMPellucast&)>& Prepare) {
  // A peer that resets a connection must not end the program: a write then
  // fails with EPIPE, which the write's caller reports.
  signal(SIGPIPE, SIG_IGN);
  // The per-user protection key lives in the program's own data folder.
  qorSetProtectProgramFolder("pellucast");
  QApplication application(argc, argv);
  auto dispatcher = std::make_shared<TqorQtDispatcher>();
  qorSetMainThreadDispatcher(dispatcher);
  int result = 0;
  {
    TFRMPellucast window(std::move(Seams));
    if (Prepare) Prepare(window);
    CloseOnSignal(window, application);
    window.show();
    result = QApplication::exec();
    // The loop has ended: nothing may wait for it any more.
    dispatcher->Shutdown();
  }
  qorSetMainThreadDispatcher(nullptr);
  return result;
}
