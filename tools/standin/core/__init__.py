"""The stand-in's frame: routes and scripts, the request log, the HTTPS front
and the control API. Services (services/) register their routes on it."""
