/*
 * Holds every view for views(), the default report view first.
 */
#include "run/views.h"

namespace {

const View* const kViews[] = {&kReportView, &kJsonView, &kBriefView, &kHtmlView, &kCsvView};

}  // namespace

std::span<const View* const> views() {
  return kViews;
}
