// Simulated appliance hardware: the devices are added here by their own units.
namespace vexa::sim {}
