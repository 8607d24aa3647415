"""The demo host of kobal: a loopback push service and a host program that
runs a PushNotificationManager against it (see `demo.host`, `demo.main`)."""
