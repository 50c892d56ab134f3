#pragma once

#include <webkit2/webkit2.h>

// Prints "painted" on standard output once the view has finished loading its page and has been
// drawn after that: the moment a user first sees the page.
void report_first_paint(WebKitWebView* view);
