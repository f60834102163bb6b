// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/options.hpp"

#include "morvik/shell/page_scripts.hpp"

namespace morvik::shell {

namespace {

// Fills unset options with defaults, then fits the window size to its limits. A max of 0 or less
// means no limit, and a positive max below min pulls min down: size 1024, min 900, max 800 ends as
// 800 for both.
void Constrain(int& size, int& min, int max) {
    if (max > 0 && max < min) min = max;
    if (size < min) size = min;
    if (max > 0 && size > max) size = max;
}

}  // namespace

AppOptions MergeDefaults(AppOptions o) {
    if (o.Width == 0) o.Width = 1024;
    if (o.Height == 0) o.Height = 768;
    if (o.LogLevel == 0) o.LogLevel = 3;
    if (o.LogLevelProduction == 0) o.LogLevelProduction = 5;
    if (o.CSSDragProperty.empty()) o.CSSDragProperty = "--zarvo-draggable";
    if (o.CSSDragValue.empty()) o.CSSDragValue = "drag";
    if (!o.BackgroundColour) o.BackgroundColour = Rgba{255, 255, 255, 255};
    Constrain(o.Width, o.MinWidth, o.MaxWidth);
    Constrain(o.Height, o.MinHeight, o.MaxHeight);
    // Escaping is not repeatable: a second pass would turn "&amp;" into "&amp;amp;".
    o.CSSDragProperty = HtmlEscape(o.CSSDragProperty);
    o.CSSDragValue = HtmlEscape(o.CSSDragValue);
    return o;
}

}  // namespace morvik::shell
