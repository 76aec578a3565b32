#include "platform/cancellation_token.h"
