#include "Main.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyleFactory>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QTime>
#include <QUrl>
#include <algorithm>

#include "BuildConfig.h"
#include "ClientRoutines.h"
#include "ConversionJob.h"
#include "DropFileTarget.h"
#include "LauncherProgress.h"
#include "SingleInstance.h"

namespace {

// Window geometry in pixels at 96 dpi; the window is not scaled.
constexpr int kClientWidth = 394;
constexpr int kClientHeight = 245;
constexpr int kDropAreaHeight = 140;
constexpr int kButtonPanelHeight = 84;
constexpr int kStatusBarHeight = 21;
constexpr int kBorder = 5;
constexpr int kButtonHeight = 38;
constexpr int kStatusLabelHeight = 17;
constexpr int kGlyphSize = 32;
constexpr int kLogItemHeight = 16;
constexpr int kFirstStatusPanelWidth = 100;
constexpr int kStatusBarRightMargin = 10;

const QColor kProgressColour(40, 211, 0);

// Written to the log when the window is first shown, so the first job's lines follow the
// program's name and its readiness.
const QStringList kStartupLines = {QStringLiteral("ZELVAN 3.0"), QStringLiteral("Ready")};

QFont TahomaFont(int pixelSize) {
  // Tahoma where installed; otherwise fontconfig picks the closest sans serif.
  QFont font(QStringLiteral("Tahoma"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

// Every log line is exactly kLogItemHeight pixels high and as wide as the list: a long
// path is shortened in its middle, so its file name stays in view, rather than scrolled.
class TFixedHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    Q_UNUSED(option);
    Q_UNUSED(index);
    return {1, kLogItemHeight};
  }
};

QPixmap RenderSvg(const QString& resource, int size, qreal devicePixelRatio) {
  const int pixels = qCeil(size * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(resource);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  painter.end();
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/%1x%1/zelvan.png").arg(size), QSize(size, size));
  return icon;
}

}  // namespace

QString LogTimeFormat(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format.at(i);
    if (c == u'\'') quoted = !quoted;
    if (quoted || c != u't') {
      result += c;
      continue;
    }
    // A run of 't' is the zone field (t, tt, ttt, tttt); one blank beside it goes with it.
    while (i + 1 < format.size() && format.at(i + 1) == u't') ++i;
    if (!result.isEmpty() && result.back().isSpace())
      result.chop(1);
    else if (i + 1 < format.size() && format.at(i + 1).isSpace())
      ++i;
  }
  return result.trimmed();
}

void ApplyConverterLook() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  const QColor face(0xf3, 0xf3, 0xf3);
  const QColor text(0x1f, 0x1f, 0x1f);
  const QColor disabledText(0x9a, 0x9a, 0x9a);
  QPalette palette;
  palette.setColor(QPalette::Window, face);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7));
  palette.setColor(QPalette::ToolTipBase, Qt::white);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, disabledText);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, QColor(0xfd, 0xfd, 0xfd));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, Qt::white);
  palette.setColor(QPalette::Light, Qt::white);
  palette.setColor(QPalette::Midlight, QColor(0xe6, 0xe6, 0xe6));
  palette.setColor(QPalette::Mid, QColor(0xc8, 0xc8, 0xc8));
  palette.setColor(QPalette::Dark, QColor(0xa0, 0xa0, 0xa0));
  palette.setColor(QPalette::Shadow, QColor(0x60, 0x60, 0x60));
  palette.setColor(QPalette::Highlight, QColor(0x2b, 0x57, 0x9a));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, QColor(0x0b, 0x61, 0xa4));
  palette.setColor(QPalette::LinkVisited, QColor(0x0b, 0x61, 0xa4));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, disabledText);
  QApplication::setPalette(palette);
}

TMainFm::TMainFm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FRecogniserPath(GetAppFolder() + QStringLiteral("/fendra")) {
  setObjectName(QStringLiteral("MainFm"));
  setWindowTitle(QStringLiteral("Kestrums PDF OCR Freeware Konverter"));
  setWindowIcon(ProgramIcon());
  setFont(TahomaFont(11));
  setFixedSize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // The upper area: the drop target, showing its caption while idle and the log while busy.
  Panel2 = new QLabel(QStringLiteral("You can drag the PDF file here"), this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(0, 0, kClientWidth, kDropAreaHeight);
  Panel2->setFont(TahomaFont(13));
  Panel2->setAlignment(Qt::AlignCenter);
  Panel2->setStyleSheet(
      QStringLiteral("QLabel#Panel2 { color: #5b6670; background: #fbfbfb; margin: 8px;"
                     " border: 2px dashed #c5cdd5; border-radius: 8px; }"));

  cxListBox = new QListWidget(Panel2);
  cxListBox->setObjectName(QStringLiteral("cxListBox"));
  cxListBox->setGeometry(0, 0, kClientWidth, kDropAreaHeight);
  cxListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  cxListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  cxListBox->setUniformItemSizes(true);
  cxListBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  cxListBox->setTextElideMode(Qt::ElideMiddle);
  cxListBox->setItemDelegate(new TFixedHeightDelegate(cxListBox));
  cxListBox->setFrameShape(QFrame::NoFrame);
  cxListBox->setStyleSheet(
      QStringLiteral("QListWidget#cxListBox { background: #ffffff; padding-left: 4px;"
                     " border-bottom: 1px solid #dcdcdc; selection-background-color: #d3ecce;"
                     " selection-color: #1f1f1f; }"));
  cxListBox->setVisible(false);

  DropFileTarget = new TDropFileTarget(Panel2);
  DropFileTarget->setObjectName(QStringLiteral("DropFileTarget"));
  DropFileTarget->OnDrop = [this](const QStringList& files) { DropFileTargetDrop(files); };

  // The lower area: button, status label and progress bar.
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, kDropAreaHeight, kClientWidth, kButtonPanelHeight);
  const int innerWidth = kClientWidth - 2 * kBorder;

  ConvertPDF = new QAction(QStringLiteral("Convert PDF"), this);
  ConvertPDF->setObjectName(QStringLiteral("ConvertPDF"));
  connect(ConvertPDF, &QAction::triggered, this, &TMainFm::ConvertPDFExecute);

  GoButton = new QPushButton(ConvertPDF->text(), Panel1);
  GoButton->setObjectName(QStringLiteral("GoButton"));
  GoButton->setGeometry(kBorder, kBorder, innerWidth, kButtonHeight);
  GoButton->setIcon(QIcon(
      RenderSvg(QStringLiteral(":/converter/ConvertGlyph.svg"), kGlyphSize, devicePixelRatioF())));
  GoButton->setIconSize(QSize(kGlyphSize, kGlyphSize));
  GoButton->setStyleSheet(QStringLiteral(
      "QPushButton#GoButton { background: #ffffff; border: 1px solid #c8c8c8; border-radius: 4px;"
      " padding: 0 12px; font-weight: 600; }"
      "QPushButton#GoButton:hover { background: #eef6ee; border-color: #6cc05a; }"
      "QPushButton#GoButton:pressed { background: #dcefd8; }"
      "QPushButton#GoButton:focus { border-color: #6cc05a; }"));
  connect(GoButton, &QPushButton::clicked, ConvertPDF, &QAction::trigger);

  const int progressTop = kBorder + kButtonHeight + kStatusLabelHeight;
  StatusLabel = new QLabel(QStringLiteral("Status"), Panel1);
  StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
  StatusLabel->setGeometry(kBorder, kBorder + kButtonHeight, innerWidth, kStatusLabelHeight);
  StatusLabel->setAlignment(Qt::AlignCenter);

  ProgressBar = new QProgressBar(Panel1);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setGeometry(kBorder, progressTop, innerWidth,
                           kButtonPanelHeight - kBorder - progressTop);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);
  QPalette barPalette = ProgressBar->palette();
  barPalette.setColor(QPalette::Highlight, kProgressColour);
  ProgressBar->setPalette(barPalette);

  // The launcher entry follows the bar.
  dxTaskbarProgress = new TLauncherProgress(QStringLiteral("zelvan.desktop"), this);
  dxTaskbarProgress->setObjectName(QStringLiteral("dxTaskbarProgress"));
  connect(ProgressBar, &QProgressBar::valueChanged, this,
          [this](int value) { dxTaskbarProgress->SetProgress(value, ProgressBar->maximum()); });

  // The status bar: the product and version, and the maker's web address as a link.
  dxStatusBar = new QStatusBar(this);
  dxStatusBar->setObjectName(QStringLiteral("dxStatusBar"));
  dxStatusBar->setGeometry(0, kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight);
  dxStatusBar->setSizeGripEnabled(false);
  dxStatusBar->setContentsMargins(0, 0, kStatusBarRightMargin, 0);
  dxStatusBar->setStyleSheet(QStringLiteral(
      "QStatusBar#dxStatusBar { background: #e9e9e9; border-top: 1px solid #d4d4d4; }"
      "QStatusBar#dxStatusBar::item { border: none; }"));
  auto* versionPanel = new QLabel(QStringLiteral("ZELVAN 3.0"), dxStatusBar);
  versionPanel->setObjectName(QStringLiteral("dxStatusBarPanels0"));
  versionPanel->setFixedWidth(kFirstStatusPanelWidth);
  versionPanel->setIndent(4);
  dxStatusBar->addWidget(versionPanel);

  const QUrl makerUrl(QString::fromUtf16(ZELVAN_MAKER_URL));
  FMakerPanel = new QLabel(makerUrl.host(), dxStatusBar);
  FMakerPanel->setObjectName(QStringLiteral("dxStatusBarPanels1"));
  QFont linkFont = TahomaFont(11);
  linkFont.setUnderline(true);
  FMakerPanel->setFont(linkFont);
  FMakerPanel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  FMakerPanel->setCursor(Qt::PointingHandCursor);
  FMakerPanel->setToolTip(makerUrl.toString());
  FMakerPanel->installEventFilter(this);
  dxStatusBar->addWidget(FMakerPanel, 1);

  OmniEventMonitor = CreateEventMonitor(this, &TMainFm::OmniEventMonitorTaskMessage,
                                        &TMainFm::OmniEventMonitorTaskTerminated);
}

TMainFm::~TMainFm() {
  // The monitor goes first: it stops and waits for a job still running, whose messages
  // must not reach widgets that are being destroyed.
  delete OmniEventMonitor;
  OmniEventMonitor = nullptr;
}

void TMainFm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system (e.g. un-minimising); only a
  // show by the program counts as the form being shown.
  if (!event->spontaneous()) FormShow();
}

bool TMainFm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FMakerPanel && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      FMakerPanel->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
    dxStatusBarPanels1Click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TMainFm::AddLog(const QString& text) {
  const QLocale locale = QLocale::system();
  const QString time = locale.toString(QTime::currentTime(), LogTimeFormat(locale));
  cxListBox->addItem(QStringLiteral("%1: %2").arg(time, text));
  const int last = cxListBox->count() - 1;
  // A line too long for the list is shortened in its middle; the whole line is a hover away.
  cxListBox->item(last)->setToolTip(text);
  cxListBox->setCurrentRow(last);
  cxListBox->scrollToItem(cxListBox->item(last));
  QCoreApplication::processEvents();
}

void TMainFm::FormShow() {
  for (const QString& line : kStartupLines) AddLog(line);
}

void TMainFm::ConvertPDFExecute() {
  if (OpenDialog == nullptr) {
    OpenDialog = new QFileDialog(this);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setFileMode(QFileDialog::ExistingFile);
    // Images are read as one-page documents; the PDF filter stays the first.
    QStringList patterns;
    for (const QString& extension : ImageFileExtensions())
      patterns << QStringLiteral("*.") + extension << QStringLiteral("*.") + extension.toUpper();
    OpenDialog->setNameFilters(
        {QStringLiteral("PDF (*.pdf)"), QStringLiteral("Images (%1)").arg(patterns.join(u' '))});
    OpenDialog->setDefaultSuffix(QStringLiteral("pdf"));
  }
  const int result = OpenDialog->exec();
  // A name typed and confirmed with Enter while the name field's completion list is open
  // closes the dialog but leaves the list up. As a popup it holds the pointer and keyboard
  // grab: the next click anywhere, on the window manager's close box too, would only close it.
  for (QCompleter* completer : OpenDialog->findChildren<QCompleter*>()) completer->popup()->hide();
  if (result != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog->selectedFiles();
  if (chosen.isEmpty()) return;
  // Started once this click's handling has unwound: the job's first messages process
  // events, and they must not run inside the button's release and the dialog's close.
  QMetaObject::invokeMethod(
      this, [this, source = chosen.first()] { StartConversion(source); }, Qt::QueuedConnection);
}

void TMainFm::dxStatusBarPanels1Click() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf16(ZELVAN_MAKER_URL)));
}

void TMainFm::DropFileTargetDrop(const QStringList& files) {
  // Only the first file is taken, whatever its type.
  if (!files.isEmpty()) StartConversion(files.first());
}

void TMainFm::StartConversion(const QString& source) {
  // The log's line above the reason shows the whole path; the reason names only the file,
  // so that it stays in view.
  const QString problem = ConversionProblem(
      source, source.mid(source.lastIndexOf(u'/') + 1), [](const QString& destination) {
        return QStringLiteral("Die Datei existiert bereits: ") + destination;
      });
  if (!problem.isEmpty()) {
    // Logged as a job's lines read (its source first), in view; the window stays ready.
    AddLog(source);
    AddLog(problem);
    ShowIdle(true);
    return;
  }
  GoButton->setVisible(false);
  DropFileTarget->SetEnabled(false);
  cxListBox->setVisible(true);
  FLogHoldsRefusal = false;

  const TConversionNames names = MakeConversionNames(source);
  FScanTask = CreateConversionTask(names)->MonitorWith(*OmniEventMonitor)->Run();
  FBusyJob = FScanTask;
}

void AnswerLaterStarts(TSingleInstance& instance, TMainFm& window) {
  instance.OnRaiseRequest = [&window] {
    window.raise();
    window.activateWindow();
  };
  instance.OnOpenRequest = [&window](const QString& file) { window.OpenFile(file); };
}

QString TMainFm::WhyNotReady() const {
  if (FBusyJob) return QStringLiteral("another PDF is being converted");
  // The Open dialog may be about to start a file of its own; a message box waits for an answer.
  if (QApplication::activeModalWidget() != nullptr) return QStringLiteral("a dialog is open");
  if (!DropFileTarget->Enabled()) return QStringLiteral("the window takes no new PDF");
  return {};
}

void TMainFm::OpenFile(const QString& path) {
  const QString reason = WhyNotReady();
  if (reason.isEmpty()) {
    StartConversion(path);
    return;
  }
  // The reason first: a long path is shortened in its middle in the log. The log stays in
  // view until the next job starts, so the line is not hidden when the window is ready again.
  AddLog(QStringLiteral("Not started, %1: %2").arg(reason, path));
  FLogHoldsRefusal = true;
  if (DropFileTarget->Enabled()) cxListBox->setVisible(true);
}

void TMainFm::ShowIdle(bool keepLog) {
  GoButton->setVisible(true);
  DropFileTarget->SetEnabled(true);
  cxListBox->setVisible(keepLog);
}

void TMainFm::StartRecogniser(const QString& request) {
  // QFileInfo follows links: a link counts when its target is a file. A file that cannot be
  // run (no execute permission) is as good as missing.
  const QFileInfo recogniser(FRecogniserPath);
  if (recogniser.exists() && recogniser.isFile() &&
      StartProcess(FRecogniserPath, request, SW_SHOWNORMAL)) {
    ShowIdle(FLogHoldsRefusal);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, kApplicationTitle,
                  QStringLiteral("File not exists Fendra.exe"), QMessageBox::Ok, this);
  box.exec();
}

void TMainFm::OmniEventMonitorTaskMessage(const IOmniTaskControl& task, const TOmniMessage& msg) {
  switch (msg.MsgID) {
    case cmLog:
    case cmText:
      AddLog(msg.MsgData.AsString());
      break;
    case cmPageCount: {
      // A range of 0..0 would turn the bar into a busy indicator; an empty document
      // shows an empty bar instead.
      const int maximum = msg.MsgData.AsInteger();
      ProgressBar->setMaximum(maximum > 0 ? maximum : 1);
      break;
    }
    case cmPosition:
      // The bar keeps positions within its range (container per-cent values may exceed
      // the page count); Qt would drop an out-of-range value altogether.
      ProgressBar->setValue(
          std::clamp(msg.MsgData.AsInteger(), ProgressBar->minimum(), ProgressBar->maximum()));
      break;
    case cmJobRequest:
      // From here the window's state follows the recogniser's start, whenever the job ends.
      if (task == FBusyJob) FBusyJob.reset();
      StartRecogniser(msg.MsgData.AsString());
      break;
    default:
      break;
  }
  QCoreApplication::processEvents();
}

void TMainFm::OmniEventMonitorTaskTerminated(const IOmniTaskControl& task) {
  ProgressBar->setValue(0);
  FScanTask.reset();
  // The job ended without a job request (it failed before, or could not send one): ready
  // for the next file, with the job's lines left in view.
  if (FBusyJob && task == FBusyJob) {
    FBusyJob.reset();
    ShowIdle(true);
  }
}
