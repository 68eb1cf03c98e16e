#include "yalm_writer.h"
