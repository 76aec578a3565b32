#include "platform/geometry.h"
