/*
 * Gives the controller base its out-of-line virtual destructor definition.
 */
#include "ViewController.h"

namespace platform {

ViewController::~ViewController() = default;

}  // namespace platform
