#pragma once
#include "errors/error.h"
