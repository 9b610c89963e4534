#include "lib/run.hpp"

int main() { sorvanel::lib::run(); }
