#pragma once
#include "util/text.h"
#include "errors/kind.h"
