// Boxlet units are added beside this file.
