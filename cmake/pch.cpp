// The unit that carries the tests' precompiled headers (cmake/Sorvanel.cmake);
// every test reuses what it precompiles.
