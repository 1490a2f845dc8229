"""The outside services the stand-in plays. Each module has
add_arguments(parser) for its command-line options and register(registry,
args), which adds its routes, its control endpoints and its reset hook.
Routes are tried in this order, each service's in the order it adds them."""

from services import collectors, portal, updates

SERVICES = (portal, collectors, updates)
