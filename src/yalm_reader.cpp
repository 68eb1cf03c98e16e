#include "yalm_reader.h"
