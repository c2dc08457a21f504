#include "about/about_box.h"

namespace sondrik {

void ShowAboutBox() {}

} // namespace sondrik
