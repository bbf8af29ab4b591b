// Renders the program icon's SVG into the PNG sizes the desktop and the window use:
//   zelvan_icon_renderer <icon.svg> <output folder>
// writes <output folder>/<n>x<n>/zelvan.png for n = 16, 32, 48, 64, 128, 256.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  // arguments() includes the program name, so three entries mean both arguments were given.
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 3) {
    std::fprintf(stderr, "usage: zelvan_icon_renderer <icon.svg> <output folder>\n");
    return 2;
  }
  // The SVG is loaded once and drawn anew at each size, so every PNG comes from the vectors rather
  // than from scaling another PNG.
  QSvgRenderer renderer(arguments.at(1));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments.at(1)));
    return 1;
  }
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are undefined; filling it with transparent keeps the icon's empty
    // parts see-through.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Without a target rectangle, render fills the whole image, scaling the SVG to each size.
    renderer.render(&painter);
    // The painter is ended before save, so all drawing is in the image.
    painter.end();
    const QString folder = QStringLiteral("%1/%2x%2").arg(arguments.at(2)).arg(size);
    const QString file = folder + QStringLiteral("/zelvan.png");
    // mkpath also creates missing parents. The first failure ends the run with exit code 1,
    // leaving the sizes already written in place.
    if (!QDir().mkpath(folder) || !image.save(file, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
