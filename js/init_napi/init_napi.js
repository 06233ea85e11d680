// Native add-ons install nothing.
