// SPDX-License-Identifier: Apache-2.0
// The page runtime: window.go (the bound methods as promise-returning functions, built from
// window.zarvobindings), window.runtime (events, logs, window functions) and window.zarvo (what
// the shell calls back). It may run more than once in one page: each run rebuilds the same
// functions and keeps the pending calls and event listeners of the runs before it.
(function () {
  "use strict";

  var zarvo = window.zarvo || {};
  window.zarvo = zarvo;
  var callbacks = zarvo.callbacks || {};
  var eventListeners = zarvo.eventListeners || {};
  zarvo.callbacks = callbacks;
  zarvo.eventListeners = eventListeners;
  zarvo.flags = zarvo.flags || {
    disableScrollbarDrag: false,
    disableZarvoDefaultContextMenu: false,
    enableResize: false,
    defaultCursor: null,
    borderThickness: 6,
    shouldDrag: false,
    cssDragProperty: "--zarvo-draggable",
    cssDragValue: "drag",
  };
  var flags = zarvo.flags;

  function invoke(message) {
    window.ZarvoInvoke(message);
  }

  // ---- calls -------------------------------------------------------------------------------

  var maxUint32 = 4294967295;

  function randomNumber() {
    var c = window.crypto;
    if (c && typeof c.getRandomValues === "function") {
      return c.getRandomValues(new Uint32Array(1))[0];
    }
    return Math.floor(Math.random() * Number.MAX_SAFE_INTEGER);
  }

  function newCallbackId(prefix) {
    var id;
    do {
      id = prefix + "-" + randomNumber();
    } while (Object.prototype.hasOwnProperty.call(callbacks, id));
    return id;
  }

  function call(name, args, timeout) {
    if (timeout == null) timeout = 0;
    return new Promise(function (resolve, reject) {
      var callbackID = newCallbackId(name);
      var timeoutHandle = null;
      if (timeout > 0) {
        timeoutHandle = setTimeout(function () {
          delete callbacks[callbackID];
          reject(Error("Call to " + name + " timed out. Request ID: " + callbackID));
        }, timeout);
      }
      callbacks[callbackID] = { timeoutHandle: timeoutHandle, reject: reject, resolve: resolve };
      try {
        invoke("C" + JSON.stringify({ name: name, args: args, callbackID: callbackID }));
      } catch (e) {
        console.error(e);
      }
    });
  }

  function callByID(id, args, timeout) {
    if (timeout == null) timeout = 0;
    return new Promise(function (resolve, reject) {
      var callbackID = newCallbackId(String(id));
      var timeoutHandle = null;
      if (timeout > 0) {
        timeoutHandle = setTimeout(function () {
          delete callbacks[callbackID];
          reject(Error("Call to method " + id + " timed out. Request ID: " + callbackID));
        }, timeout);
      }
      callbacks[callbackID] = { timeoutHandle: timeoutHandle, reject: reject, resolve: resolve };
      try {
        invoke("c" + JSON.stringify({ id: id, args: args, callbackID: callbackID }));
      } catch (e) {
        console.error(e);
      }
    });
  }

  zarvo.Callback = function (incomingMessage) {
    var message;
    try {
      message = JSON.parse(incomingMessage);
    } catch (e) {
      var error = "Invalid JSON passed to callback: " + e.message + ". Message: " + incomingMessage;
      runtime.LogDebug(error);
      throw new Error(error);
    }
    var callbackID = message.callbackid;
    var entry = callbacks[callbackID];
    if (!entry) {
      throw new Error("Callback '" + callbackID + "' not registered!!!");
    }
    clearTimeout(entry.timeoutHandle);
    delete callbacks[callbackID];
    if (message.error) {
      entry.reject(message.error);
    } else {
      entry.resolve(message.result);
    }
  };

  function systemCall(name) {
    return function () {
      return call(":zarvo:" + name, [], 0);
    };
  }

  // ---- events ------------------------------------------------------------------------------

  function Listener(eventName, callback, maxCallbacks) {
    this.eventName = eventName;
    this.maxCallbacks = maxCallbacks || -1;
    this.Callback = function (data) {
      callback.apply(null, data);
      if (this.maxCallbacks === -1) return false;
      this.maxCallbacks -= 1;
      return this.maxCallbacks === 0;
    };
  }

  function listenerOff(listener) {
    var name = listener.eventName;
    var list = eventListeners[name];
    if (!list) return;
    var rest = list.filter(function (l) {
      return l !== listener;
    });
    if (rest.length === 0) {
      delete eventListeners[name];
      invoke("EX" + name);
    } else {
      eventListeners[name] = rest;
    }
  }

  function eventsOnMultiple(eventName, callback, maxCallbacks) {
    var list = eventListeners[eventName] || [];
    eventListeners[eventName] = list;
    var listener = new Listener(eventName, callback, maxCallbacks);
    list.push(listener);
    return function () {
      listenerOff(listener);
    };
  }

  function notifyListeners(eventData) {
    var name = eventData.name;
    var list = eventListeners[name];
    if (!list) return;
    var data = Array.isArray(eventData.data) ? eventData.data : [];
    var keep = [];
    list.slice().forEach(function (listener) {
      var done = listener.Callback(data);
      if (!done) keep.push(listener);
    });
    // Listeners added or removed by a callback meanwhile count too.
    var current = eventListeners[name] || [];
    var result = current.filter(function (l) {
      return keep.indexOf(l) !== -1 || list.indexOf(l) === -1;
    });
    if (result.length === 0) {
      delete eventListeners[name];
      invoke("EX" + name);
    } else {
      eventListeners[name] = result;
    }
  }

  zarvo.EventsNotify = function (notifyMessage) {
    var message;
    try {
      message = JSON.parse(notifyMessage);
    } catch (e) {
      throw new Error("Invalid JSON passed to Notify: " + notifyMessage);
    }
    notifyListeners(message);
  };

  zarvo.setCSSDragProperties = function (property, value) {
    flags.cssDragProperty = property;
    flags.cssDragValue = value;
  };

  // ---- window.runtime ----------------------------------------------------------------------

  function sizeMessage(prefix) {
    return function (a, b) {
      invoke(prefix + a + ":" + b);
    };
  }
  function send(message) {
    return function () {
      invoke(message);
    };
  }
  function log(letter) {
    return function (message) {
      invoke("L" + letter + message);
    };
  }

  var runtime = {
    EventsOnMultiple: eventsOnMultiple,
    EventsOn: function (eventName, callback) {
      return eventsOnMultiple(eventName, callback, -1);
    },
    EventsOnce: function (eventName, callback) {
      return eventsOnMultiple(eventName, callback, 1);
    },
    EventsOff: function (eventName) {
      var names = [eventName].concat(Array.prototype.slice.call(arguments, 1));
      names.forEach(function (name) {
        delete eventListeners[name];
        invoke("EX" + name);
      });
    },
    EventsEmit: function (eventName) {
      var payload = { name: eventName, data: Array.prototype.slice.call(arguments, 1) };
      notifyListeners(payload);
      invoke("EE" + JSON.stringify(payload));
    },
    LogPrint: log("P"),
    LogTrace: log("T"),
    LogDebug: log("D"),
    LogInfo: log("I"),
    LogWarning: log("W"),
    LogError: log("E"),
    LogFatal: log("F"),
    SetLogLevel: function (level) {
      invoke("LS" + level);
    },
    WindowReload: send("WR"),
    WindowReloadApp: send("WR"),
    WindowSetSystemDefaultTheme: send("WASDT"),
    WindowSetLightTheme: send("WALT"),
    WindowSetDarkTheme: send("WADT"),
    WindowCenter: send("Wc"),
    WindowSetTitle: function (title) {
      invoke("WT" + title);
    },
    WindowFullscreen: send("WF"),
    WindowUnfullscreen: send("Wf"),
    WindowSetSize: sizeMessage("Ws:"),
    WindowGetSize: systemCall("WindowGetSize"),
    WindowSetMaxSize: sizeMessage("WZ:"),
    WindowSetMinSize: sizeMessage("Wz:"),
    WindowSetAlwaysOnTop: function (b) {
      invoke("WATP:" + (b ? "1" : "0"));
    },
    WindowSetPosition: sizeMessage("Wp:"),
    WindowGetPosition: systemCall("WindowGetPos"),
    WindowHide: send("WH"),
    WindowShow: send("WS"),
    WindowMaximise: send("WM"),
    WindowToggleMaximise: send("Wt"),
    WindowUnmaximise: send("WU"),
    WindowMinimise: send("Wm"),
    WindowUnminimise: send("Wu"),
    WindowSetBackgroundColour: function (r, g, b, a) {
      invoke("Wr:" + JSON.stringify({ r: r || 0, g: g || 0, b: b || 0, a: a || 255 }));
    },
    WindowIsNormal: systemCall("WindowIsNormal"),
    WindowIsMaximised: systemCall("WindowIsMaximised"),
    WindowIsMinimised: systemCall("WindowIsMinimised"),
    WindowIsFullscreen: systemCall("WindowIsFullscreen"),
    ScreenGetAll: systemCall("ScreenGetAll"),
    BrowserOpenURL: function (url) {
      invoke("BO:" + url);
    },
    Environment: systemCall("Environment"),
    Show: send("S"),
    Hide: send("H"),
    Quit: send("Q"),
  };
  window.runtime = runtime;

  // ---- window.go ---------------------------------------------------------------------------

  zarvo.SetBindings = function (bindingsMap) {
    var go = {};
    Object.keys(bindingsMap).forEach(function (packageName) {
      go[packageName] = go[packageName] || {};
      Object.keys(bindingsMap[packageName]).forEach(function (typeName) {
        go[packageName][typeName] = go[packageName][typeName] || {};
        Object.keys(bindingsMap[packageName][typeName]).forEach(function (methodName) {
          var fullName = packageName + "." + typeName + "." + methodName;
          var fn = function () {
            return call(fullName, Array.prototype.slice.call(arguments), fn.timeout);
          };
          fn.timeout = 0;
          fn.setTimeout = function (ms) {
            fn.timeout = ms;
          };
          fn.getTimeout = function () {
            return fn.timeout;
          };
          go[packageName][typeName][methodName] = fn;
        });
      });
    });
    window.go = go;
  };
  zarvo.callByID = callByID;

  if (typeof window.zarvobindings === "string") {
    zarvo.SetBindings(JSON.parse(window.zarvobindings));
  } else if (window.go === undefined) {
    window.go = {};
  }
  delete window.zarvobindings;
  delete zarvo.SetBindings;

  // ---- dragging ----------------------------------------------------------------------------

  if (!zarvo.dragHandlerInstalled && typeof window.addEventListener === "function") {
    zarvo.dragHandlerInstalled = true;
    window.addEventListener("mousedown", function (e) {
      if (e.button !== 0 || e.detail !== 1 || !e.target || !window.getComputedStyle) return;
      var value = window.getComputedStyle(e.target).getPropertyValue(flags.cssDragProperty);
      if (value && value.trim() === flags.cssDragValue) {
        flags.shouldDrag = true;
        e.preventDefault();
        invoke("drag");
      }
    });
  }

  invoke("runtime:ready");
})();
