// IRasteriserProgress: what TPDFToTiff tells its caller while it works, one typed call per
// kind of news, and the question whether to stop. A window maps the calls onto its task
// messages (ConversionJob.h); the command line shows them itself.
//
// Every call comes on the thread that renders, except Cancelled(), which the PDF layer also
// asks from a watcher thread of its own while a long call runs: it must be thread-safe and
// quick. Each report does nothing by default, so a receiver overrides what it wants to hear;
// by default the work is never stopped.
#pragma once

#include <QString>
#include <cstdint>

class IRasteriserProgress {
 public:
  virtual ~IRasteriserProgress() = default;

  // Rendering of the PDF at `source` begins (before it is opened).
  virtual void Started(const QString& /*source*/) {}
  // The document is open and has `count` pages.
  virtual void PageCount(int32_t /*count*/) {}
  // Page `page` (from 1) has been read and is rendered next.
  virtual void PageRendering(int32_t /*page*/) {}
  // The page container's progress (0..99) while it takes in a rendered page.
  virtual void PageStoring(int32_t /*percent*/) {}
  // The page container's progress (0..99) while it writes the TIFF.
  virtual void SaveProgress(int32_t /*percent*/) {}
  // A remark on a job that goes on (a page rendered at a lower resolution).
  virtual void Note(const QString& /*text*/) {}
  // A page was rendered without part of its content, which the damaged file lost; the job
  // goes on. The line names the page ("Page 5 of 20: part of its content ...").
  virtual void Warning(const QString& text) { Note(text); }
  // Why the rendering or the save failed; the last report of a failed call.
  virtual void Failure(const QString& /*text*/) {}
  // True once the caller wants the work to stop; the rasteriser then stops without a report.
  virtual bool Cancelled() const { return false; }
};
