#pragma once

#include "execution/permission_origin.h"
#include "execution/voza_execution_runtime.h"
