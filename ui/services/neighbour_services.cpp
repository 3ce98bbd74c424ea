// The interfaces are header-only; this file gives their meta-objects a home.
#include "ui/services/neighbour_services.h"
