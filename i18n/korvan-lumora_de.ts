<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>Closes this box</source>
        <translation>Schließt dieses Fenster</translation>
    </message>
</context>
<context>
    <name>CLumoraDlg</name>
    <message>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <source>The serial number of the inserted token, shown by step 1</source>
        <translation>Die Seriennummer des eingesteckten Tokens, angezeigt von Schritt 1</translation>
    </message>
    <message>
        <source>Reads the token and registers its certificate with the unlock service</source>
        <translation>Liest den Token und registriert sein Zertifikat beim Entsperrdienst</translation>
    </message>
    <message>
        <source>Service code</source>
        <translation>Servicecode</translation>
    </message>
    <message>
        <source>The six-character service code from the help desk</source>
        <translation>Der sechsstellige Servicecode vom Helpdesk</translation>
    </message>
    <message>
        <source>Sends the service code and lets you choose a new user PIN</source>
        <translation>Sendet den Servicecode und lässt Sie eine neue Benutzer-PIN wählen</translation>
    </message>
    <message>
        <source>What the unlock service answered</source>
        <translation>Die Antwort des Entsperrdienstes</translation>
    </message>
    <message>
        <source>Ends the program</source>
        <translation>Beendet das Programm</translation>
    </message>
</context>
<context>
    <name>CNewUserPin</name>
    <message>
        <source>New user PIN</source>
        <translation>Neue Benutzer-PIN</translation>
    </message>
    <message>
        <source>4 to 16 characters</source>
        <translation>4 bis 16 Zeichen</translation>
    </message>
    <message>
        <source>New user PIN again</source>
        <translation>Neue Benutzer-PIN wiederholen</translation>
    </message>
    <message>
        <source>The same PIN once more</source>
        <translation>Dieselbe PIN noch einmal</translation>
    </message>
</context>
<context>
    <name>Dialogs</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>About Korvan Lumora </source>
        <translation>Über Korvan Lumora </translation>
    </message>
    <message>
        <source>Enter no more than %1 characters.</source>
        <translation>Geben Sie höchstens %1 Zeichen ein.</translation>
    </message>
</context>
<context>
    <name>Reply</name>
    <message>
        <source>SN、Cert Transmit Success</source>
        <translation>Seriennummer und Zertifikat erfolgreich übertragen</translation>
    </message>
    <message>
        <source>Fail, Error Code  :%1</source>
        <translation>Fehlgeschlagen, Fehlercode: %1</translation>
    </message>
    <message>
        <source>Fail, Error Code :%1</source>
        <translation>Fehlgeschlagen, Fehlercode: %1</translation>
    </message>
    <message>
        <source>APDU Receive Success</source>
        <translation>APDU erfolgreich empfangen</translation>
    </message>
    <message>
        <source>APDU Transmit  Success</source>
        <translation>APDU erfolgreich übertragen</translation>
    </message>
    <message>
        <source>Transmit APDU Failure</source>
        <translation>APDU-Übertragung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Unlock Failure</source>
        <translation>Entsperren fehlgeschlagen</translation>
    </message>
    <message>
        <source>Unlock Success</source>
        <translation>Entsperren erfolgreich</translation>
    </message>
</context>
<context>
    <name>Strings</name>
    <message>
        <source>&amp;About Korvan Lumora ...</source>
        <translation>Ü&amp;ber Korvan Lumora ...</translation>
    </message>
    <message>
        <source>Step 1: Insert Korvan Token and generate Challenge Code</source>
        <translation>Schritt 1: Korvan-Token einstecken und Challenge-Code erzeugen</translation>
    </message>
    <message>
        <source>Step2:  Input Response Code</source>
        <translation>Schritt 2: Antwortcode eingeben</translation>
    </message>
    <message>
        <source>Generate Challenge Code</source>
        <translation>Challenge-Code erzeugen</translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation>Entsperren</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Error, can not load PKCS#11 library!</source>
        <translation>Fehler: Die PKCS#11-Bibliothek kann nicht geladen werden!</translation>
    </message>
    <message>
        <source>Error PKCS#11 library!</source>
        <translation>Fehler in der PKCS#11-Bibliothek!</translation>
    </message>
    <message>
        <source>Error, can not initialize PKCS#11 library!</source>
        <translation>Fehler: Die PKCS#11-Bibliothek kann nicht initialisiert werden!</translation>
    </message>
    <message>
        <source>Please insert USB key!</source>
        <translation>Bitte stecken Sie den USB-Token ein!</translation>
    </message>
    <message>
        <source>Error, not enough memory!</source>
        <translation>Fehler: Nicht genügend Arbeitsspeicher!</translation>
    </message>
    <message>
        <source>Error, can not get token correctly!</source>
        <translation>Fehler: Der Token kann nicht richtig gelesen werden!</translation>
    </message>
    <message>
        <source>Please input Service Code!</source>
        <translation>Bitte geben Sie den Servicecode ein!</translation>
    </message>
    <message>
        <source>Error, unlock failed with PKCS#11 code: 0x%08X!</source>
        <translation>Fehler: Entsperren fehlgeschlagen, PKCS#11-Code: 0x%08X!</translation>
    </message>
    <message>
        <source>Unlock success! </source>
        <translation>Entsperren erfolgreich! </translation>
    </message>
    <message>
        <source>Developed by the Korvan Lumora developers</source>
        <translation>Entwickelt von den Entwicklern von Korvan Lumora</translation>
    </message>
    <message>
        <source>Copyright (C) 2026 Korvan Lumora developers</source>
        <translation>Copyright (C) 2026 die Entwickler von Korvan Lumora</translation>
    </message>
    <message>
        <source>Please input User PIN!</source>
        <translation>Bitte geben Sie die Benutzer-PIN ein!</translation>
    </message>
    <message>
        <source>Input User PIN</source>
        <translation>Benutzer-PIN eingeben</translation>
    </message>
    <message>
        <source>Input User PIN:</source>
        <translation>Benutzer-PIN:</translation>
    </message>
    <message>
        <source>Confirm User PIN:</source>
        <translation>Benutzer-PIN bestätigen:</translation>
    </message>
    <message>
        <source>Confirm PIN is different from Input!</source>
        <translation>Die bestätigte PIN stimmt nicht mit der Eingabe überein!</translation>
    </message>
    <message>
        <source>not support much key</source>
        <translation>Mehr als ein Token wird nicht unterstützt</translation>
    </message>
    <message>
        <source>No certificate, please import certificate</source>
        <translation>Kein Zertifikat vorhanden, bitte importieren Sie ein Zertifikat</translation>
    </message>
    <message>
        <source>Reply Code</source>
        <translation>Rückmeldung</translation>
    </message>
    <message>
        <source>Error, can not connect to Server!</source>
        <translation>Fehler: Keine Verbindung zum Server möglich!</translation>
    </message>
    <message>
        <source>Connection error, please unplug the token and re-execute the unlock processing.</source>
        <translation>Verbindungsfehler. Bitte ziehen Sie den Token ab und führen Sie das Entsperren erneut aus.</translation>
    </message>
    <message>
        <source>Error in the settings: %s</source>
        <translation>Fehler in den Einstellungen: %s</translation>
    </message>
    <message>
        <source>The unlock service is not configured: %s</source>
        <translation>Der Entsperrdienst ist nicht eingerichtet: %s</translation>
    </message>
</context>
<context>
    <name>platform::CDialog</name>
    <message>
        <source>Program icon</source>
        <translation>Programmsymbol</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>&amp;Schließen</translation>
    </message>
</context>
</TS>
