// Daemon units are added beside this file.
