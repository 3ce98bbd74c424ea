// The interfaces are header-only; this file gives their meta-objects a home.
#include "app/services/neighbour_services.h"
