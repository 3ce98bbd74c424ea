#include "free_subscriptions/views/free_subscription_views.h"
