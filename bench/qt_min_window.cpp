// The reference of bench/run-app.sh: the least a Qt Widgets program does to
// show a window (one label), so the ratio shows what our window adds on top
// of the toolkit's own start-up.

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel w("minimal window");
  w.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Minimal Qt window"));
  w.resize(640, 480);
  w.show();
  return app.exec();
}
