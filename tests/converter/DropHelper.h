// Drags file URLs onto a top-level widget the way the window system does: the events go to
// the widget's window, which finds the widget under the point that takes drops.
#pragma once

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <QWindow>

struct TDropOutcome {
  bool Entered = false;                      // the drag was accepted over the point
  bool Dropped = false;                      // the drop was accepted
  Qt::DropAction Action = Qt::IgnoreAction;  // the action reported back to the source
};

// `point` is in the coordinates of `window`, which must have been shown.
inline TDropOutcome DropUrls(QWidget* window, const QPoint& point, const QList<QUrl>& urls,
                             Qt::DropActions possible = Qt::CopyAction | Qt::MoveAction |
                                                        Qt::LinkAction,
                             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  TDropOutcome outcome;
  QMimeData mime;
  mime.setUrls(urls);
  QWindow* handle = window->windowHandle();
  QDragEnterEvent enter(point, possible, &mime, Qt::LeftButton, modifiers);
  QCoreApplication::sendEvent(handle, &enter);
  outcome.Entered = enter.isAccepted();
  if (!outcome.Entered) {
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(handle, &leave);
    return outcome;
  }
  QDropEvent drop(QPointF(point), possible, &mime, Qt::LeftButton, modifiers);
  QCoreApplication::sendEvent(handle, &drop);
  outcome.Dropped = drop.isAccepted();
  outcome.Action = drop.dropAction();
  return outcome;
}

// The centre of `widget` in the coordinates of its window.
inline QPoint CentreInWindow(const QWidget* widget) {
  return widget->mapTo(widget->window(), widget->rect().center());
}
