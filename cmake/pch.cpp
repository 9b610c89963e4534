// The unit that carries a set of precompiled headers (cmake/Sorvanel.cmake);
// the libraries and tests reuse what it precompiles.
